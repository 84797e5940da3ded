// Visibility probe: for sampled pixels, the classifier's verdict on each fresh walk next to what the
// walk really did. Two scopes (0 world, 1 visibility) of 15 64-bit counters in VisibilityDiagnostic.
#define VPD_DIAGNOSTIC
layout(std430,binding=6) buffer VisibilityDiagnostic { uint vpd_words[]; };
bool vpd_sampled(){
    uvec2 p=uvec2(output_pixel());
    uint h=p.x*0x9e3779b9u+p.y*0x85ebca6bu;
    h^=h>>16;
    h*=0x7feb352du;
    h^=h>>15;
    return (h&4095u)==0u;
}
void vpd_add(bool visibility,uint field,uint v){
    if(v==0u)return;
    uint word=((visibility?15u:0u)+field)*2u;
    uint old=atomicAdd(vpd_words[word],v);
    if(old>0xffffffffu-v)atomicAdd(vpd_words[word+1u],1u);
}
// Classifies a fresh walk; 3 when the walk resumes or its pixel is not sampled.
int vpd_begin(bool selected,vec3 o,vec3 dir,vec2 interval,bool visibility){
    if(!selected||pg_s[2].w>0.5)return 3;
    uint nodes;
    int cls=vp_classify(o,dir,interval,nodes);
    vpd_add(visibility,uint(cls),1u);
    vpd_add(visibility,3u,nodes);
    return cls;
}
void vpd_original_counts(bool visibility,uint nodes,uint leaves){
    vpd_add(visibility,13u,nodes);
    vpd_add(visibility,14u,leaves);
}
void vpd_end(bool selected,int cls,bool visibility,bool interrupted,bool hit,uint nodes,uint leaves){
    if(!selected)return;
    vpd_original_counts(visibility,nodes,leaves);
    if(cls==3)return;
    if(interrupted)vpd_add(visibility,10u+uint(cls),1u);
    else vpd_add(visibility,4u+2u*uint(cls)+(hit?1u:0u),1u);
}
