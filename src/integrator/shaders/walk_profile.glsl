// Walk profile: sampled traversal counters in WalkProfile, 64-bit values as (low word, carry word).
#define WP_PROFILE
layout(std430,binding=7) buffer WalkProfile { uint wp_words[]; };
uint wp_pixel_hash(){
    uvec2 p=uvec2(output_pixel());
    uint h=p.x*0x9e3779b9u+p.y*0x85ebca6bu;
    h^=h>>16;
    h*=0x7feb352du;
    h^=h>>15;
    return h;
}
bool wp_sampled(){return (wp_pixel_hash()&255u)==0u;}
void wp_add64(uint word,uint v){
    if(v==0u)return;
    uint old=atomicAdd(wp_words[word],v);
    if(old>0xffffffffu-v)atomicAdd(wp_words[word+1u],1u);
}
void wp_flush(bool visibility,inout uint counts[6]){
    uint base=visibility?12u:0u;
    for(int i=0;i<6;++i){
        wp_add64(base+2u*uint(i),counts[i]);
        counts[i]=0u;
    }
}
