#ifndef IW_COUNT
#define IW_COUNT(i)
#define IW_BEGIN()
#define IW_FLUSH()
#endif
// RayState: 19 RGBA float layers per pixel.
//  0 walk interval e.xy, cell          1 level, last face normal       2 face point, cursor flag
//  3 query distance, normal            4 query id, 1, done flag        5 page, status, visibility, 0
//  6 completed sample                  7 ray origin, phase             8 ray direction, inverse pdf
//  9 throughput, path alpha           10 radiance, jitter state       11 hit normal, bounce
// 12 albedo, diffuse count            13 light direction, distance    14 path mask
// 15 matte sky direction, sun vis.    16 matte weights sun, sky, total
// 17 first-hit copy of layer 3        18 first-hit copy of layer 4
// Status (5.y): 0 running, 1 waiting for page 5.x, 2 resumable, 3 query complete, 4 sample complete.
uniform int rs_state_bank;
layout(location=0) out vec4 pg_out0;
layout(location=1) out vec4 pg_out1;
layout(location=2) out vec4 pg_out2;
layout(location=3) out vec4 pg_out3;
#ifdef PG_WIDE_MRT
layout(location=4) out vec4 pg_out4;
layout(location=5) out vec4 pg_out5;
layout(location=6) out vec4 pg_out6;
#endif
const int RS_WORLD=1;
const int RS_SURFACE=2;
const int RS_SHADOW=3;
const int RS_SCATTER=4;
const int RS_MATTE_SUN=5;
const int RS_MATTE_SKY=6;
const int RS_DONE=7;
void rs_finish(vec3 Lo){
    pg_s[6]=max(vec4(Lo*path_alpha,path_alpha),vec4(0.));
    pg_s[7].w=float(RS_DONE);
    pg_s[5].y=4.;
}
void rs_clear_query(){
    pg_s[2].w=0.;
    pg_s[5]=vec4(-1.,0.,0.,0.);
}
// Visibility along dir up to distance d (INF: unbounded), as the viewport's shadow(); false when the
// walk yielded.
bool rs_visibility(vec3 o,vec3 dir,float d,out float att){
    att=1.;
    if(d>0.) d=max(d-MIN,0.);
#ifdef OPT_GROUND
    if(ray_vs_ground_shadow(o,dir,vec2(OFFSET,d))<0.5){att=0.;return true;}
#endif
    float dist;
    vec3 n;
    vec2 id;
    return pg_walk(o,dir,vec2(OFFSET,d),true,dist,n,id,att);
}
#ifdef RS_TERMINAL_VISIBILITY
// The last bounce only needs to know whether the environment is visible; false when the walk yielded.
bool rs_terminal_visibility(vec3 o,vec3 dir,vec3 A,inout vec3 Lo,float inv_pdf){
    float att;
    if(!rs_visibility(o,dir,INF,att)) return false;
    path_alpha=1.;
    pg_s[9].w=1.;
    if(att>0.){
#ifdef OPT_SUN_DISK
        if(bounce>0) Lo+=eval_light_sun(A,dir,INF,vec3(0.),inv_pdf,0.,0.,path_mask);
#endif
        Lo+=eval_light_sky(A,dir,INF,vec3(0.),inv_pdf,0.,0.,path_mask);
    }
    pg_s[10].xyz=Lo;
    rs_clear_query();
    rs_finish(Lo);
    return true;
}
#endif
void rs_run(){
    init_rand();gen_light_samples();
    if(pg_resume==0){
        IW_COUNT(0);
        vec3 o,dir,A;
        sample_ray(output_st(st),o,dir,A);
        int first_phase=RS_WORLD;
#ifdef RS_MATTE
        if(surface_pass==0&&geo_shadow_catcher!=0&&(o.x<0.5||o.y<0.5||o.x>=geo_source_size.x+0.5||o.y>=geo_source_size.y+0.5)){
            o.z=0.002;
            first_phase=RS_MATTE_SUN;
            vec3 skyDir=sample_hemi_cos(jitter2(lobes[0]));
            vec3 sun=max(LIGHT0.L,vec3(0.))*max(LIGHT0.o.z,0.)/PI;
            vec3 sky=max(scene_sky(skyDir),vec3(0.));
            vec3 w=vec3(0.2126,0.7152,0.0722);
            pg_s[15]=vec4(skyDir,0.);
            pg_s[16]=vec4(dot(sun,w),dot(sky,w),dot(sky_mean_radiance+sun_mean_radiance,w),0.);
        }
#endif
        pg_s[7]=vec4(o,float(first_phase));
        pg_s[8]=vec4(dir,0.);
        pg_s[9]=vec4(A,0.);
        pg_s[10]=vec4(0.,0.,0.,jitter_rand);
        pg_s[11]=vec4(0.);
        pg_s[12]=vec4(0.);
        pg_s[14]=vec4(0.,1.,0.,1.);
        rs_clear_query();
    }
    jitter_rand=pg_s[10].w;
    bounce=int(pg_s[11].w);
    num_diffuse=int(pg_s[12].w);
    path_mask=pg_s[14];
    path_alpha=pg_s[9].w;
    // A turn of the loop takes a path through the phases that follow one another in it (a world
    // query, its surface, the light's visibility, the scatter): the rays of a group walk together.
    for(int transitions=0;transitions<8;++transitions){
        int phase=int(pg_s[7].w);
        vec3 o=pg_s[7].xyz;
        vec3 dir=pg_s[8].xyz;
        vec3 A=pg_s[9].xyz;
        vec3 Lo=pg_s[10].xyz;
        float inv_pdf=pg_s[8].w;
        if(phase==RS_DONE) return;
        if(phase==RS_WORLD){
            IW_COUNT(1);
#ifdef RS_LAST_SEGMENT_SKIP
            // A last segment adds nothing where no light can be reached: the path ends unwalked.
            if(surface_pass==0&&bounce>0&&(bounce>=max_bounce||num_diffuse>=max_num_diffuse)&&!light_reachable(dir)){
                path_alpha=1.;
                pg_s[9].w=1.;
                rs_clear_query();
                rs_finish(Lo);
                return;
            }
#endif
#ifdef RS_TERMINAL_VISIBILITY
            if(surface_pass==0&&bounce>0&&(bounce>=max_bounce||num_diffuse>=max_num_diffuse)){
                if(!rs_terminal_visibility(o,dir,A,Lo,inv_pdf)) break;
                return;
            }
#endif
            float d=INF;
            vec3 n=vec3(0.);
            vec2 id=vec2(ID_AIR);
            if(pg_primary_cached!=0&&bounce==0){
                IW_COUNT(7);
                vec4 memo=pg_memo(pg_memo_a,0);
                d=memo.x;
                n=memo.yzw;
                id=pg_memo(pg_memo_b,0).xy;
            }else{
                float att;
                if(!pg_walk(o,dir,vec2(OFFSET,INF),false,d,n,id,att)) break;
            }
#ifdef OPT_GROUND
            ray_vs_ground(o,dir,vec2(OFFSET,d),d,n,id);
#endif
            pg_s[3]=vec4(d,n);
            pg_s[4]=vec4(id,1.,1.);
            if(bounce==0){pg_s[17]=pg_s[3];pg_s[18]=pg_s[4];}
            rs_clear_query();
            pg_s[7].w=float(RS_SURFACE);
            phase=RS_SURFACE;
        }
        if(phase==RS_SURFACE){
            IW_COUNT(2);
            float d=pg_s[3].x;
            vec3 n=pg_s[3].yzw;
            vec2 id=pg_s[4].xy;
            if(surface_pass!=0){
                if(is_map(id.y)&&!is_n_zero(n)){
                    vec3 p=o+dir*d;
                    float t=source_height((p.z-appearance_height.x)/max(appearance_height.y,1e-12));
                    pg_s[6]=vec4(clamp(t,0.,1.),1.,clamp((p.xy-appearance_origin)/max(appearance_extent-1.,vec2(1.)),0.,1.));
                }else{
                    pg_s[6]=vec4(0.);
                }
                pg_s[7].w=float(RS_DONE);
                pg_s[5].y=4.;
                return;
            }
            path_alpha=1.;
            pg_s[9].w=1.;
            if(is_empty(max(id.x,id.y))){
#ifdef OPT_SUN_DISK
                if(bounce>0) Lo+=eval_light_sun(A,dir,INF,n,inv_pdf,0.,0.,path_mask);
#endif
                Lo+=eval_light_sky(A,dir,INF,n,inv_pdf,0.,0.,path_mask);
                rs_finish(Lo);
                return;
            }
            if(is_n_zero(n)){rs_finish(Lo);return;}
            o+=dir*d;
            vec3 K=color(id.y,o);
#ifdef OPT_GRID
            vec4 g=grid_line(id,o,n);
            K=mix(K,g.xyz,g.w);
#endif
            if(bounce>=max_bounce||num_diffuse>=max_num_diffuse){rs_finish(Lo);return;}
            bounce++;
            num_diffuse++;
            vec3 wo=LIGHT0.o.xyz-o*LIGHT0.o.w;
            float wd=norm(wo);
            pg_s[7]=vec4(o,float(RS_SHADOW));
            phase=RS_SHADOW;
            pg_s[11]=vec4(n,float(bounce));
            pg_s[12]=vec4(K,float(num_diffuse));
            pg_s[13]=vec4(wo,mix(INF,wd,LIGHT0.o.w));
            pg_s[5].y=2.;
        }
        if(phase==RS_SHADOW){
            IW_COUNT(3);
            vec3 K=pg_s[12].xyz;
            mat3 rot=surface_n_to_rot(pg_s[11].xyz);
            vec3 wi=(-dir)*rot;
            vec3 wo=LIGHT0.o.xyz-o*LIGHT0.o.w;
            float wd=norm(wo);
            vec2 mask=LIGHT0.mask*mix(surf_mask_diffuse.xy,surf_mask_diffuse.zw,LIGHT0.o.w);
            float inv_light_P=inv_positive(mask.x)*max(dot(-wo,LIGHT0.n.xyz),1.-LIGHT0.n.w)*inv_positive(wd*wd);
            float brdf_P=mask.y;
            vec3 WL=LIGHT0.L*inv_light_P;
            if(max3(WL)>0.){
                float pdf_brdf;
                vec3 brdf=mtl_diffuse_brdf(wi,wo*rot,pdf_brdf,K,0.);
                if(max3(brdf)>0.){
                    float att;
                    if(!rs_visibility(o,pg_s[13].xyz,pg_s[13].w,att)) break;
                    WL*=A*brdf*att/(1.+pdf_brdf*brdf_P*LIGHT0.inv_pdf*inv_light_P);
                }else{
                    WL=vec3(0.);
                }
            }
            if(bounce>1) WL=clamp_scale(WL,clamp_L);
            Lo+=WL;
            pg_s[10].xyz=Lo;
            rs_clear_query();
            pg_s[7].w=float(RS_SCATTER);
            phase=RS_SCATTER;
        }
        if(phase==RS_SCATTER){
            IW_COUNT(4);
            mat3 rot=surface_n_to_rot(pg_s[11].xyz);
            vec3 wi=(-dir)*rot;
            vec3 wo;
            float pdf;
            A*=sample_mtl_diffuse_brdf(bounce,wi,wo,pdf,pg_s[12].xyz,0.)*step_greater_zero(dot_n(wo));
            wo=rot*wo;
            inv_pdf=inv_positive(pdf);
            path_mask=surf_mask_diffuse;
            pg_s[8]=vec4(wo,inv_pdf);
            pg_s[9].xyz=A;
            pg_s[14]=path_mask;
            pg_s[7].w=float(RS_WORLD);
            pg_s[5].y=2.;
        }
#ifdef RS_MATTE
        if(phase==RS_MATTE_SUN||phase==RS_MATTE_SKY){
            float att;
            if(phase==RS_MATTE_SUN){
                IW_COUNT(5);
                if(!rs_visibility(o,LIGHT0.o.xyz,INF,att)) break;
                pg_s[15].w=att;
                rs_clear_query();
                pg_s[7].w=float(RS_MATTE_SKY);
                pg_s[5].y=2.;
            }else{
                IW_COUNT(6);
                if(!rs_visibility(o,pg_s[15].xyz,INF,att)) break;
                float total=pg_s[16].z;
                float alpha=total>1e-8?max((pg_s[16].x*(1.-pg_s[15].w)+pg_s[16].y*(1.-att))/total,0.):0.;
                pg_s[6]=vec4(0.,0.,0.,alpha);
                pg_s[7].w=float(RS_DONE);
                pg_s[5].y=4.;
                return;
            }
        }
#endif
    }
    pg_s[10].w=jitter_rand;
}
vec4 rs_layer(int k){
    if(k<19) return pg_s[k];
    return vec4(0.);
}
void main(){
    ivec2 coord=ivec2(gl_FragCoord.xy);
    for(int layer=0;layer<19;++layer) pg_s[layer]=pg_resume!=0?texelFetch(pg_state_tex,ivec3(coord,layer),0):vec4(0.);
    float status=pg_s[5].y;
    bool done=status>3.5;
    bool waiting=status>0.5&&status<1.5;
    if(!done&&(!waiting||pg_page_slot(int(pg_s[5].x))>=0.)){
        pg_s[5]=vec4(-1.,0.,0.,0.);
        rs_run();
    }
#ifdef PG_WIDE_MRT
    int first=rs_state_bank*7;
#else
    int first=rs_state_bank*4;
#endif
    pg_out0=rs_layer(first);
    pg_out1=rs_layer(first+1);
    pg_out2=rs_layer(first+2);
    pg_out3=rs_layer(first+3);
#ifdef PG_WIDE_MRT
    pg_out4=rs_layer(first+4);
    pg_out5=rs_layer(first+5);
    pg_out6=rs_layer(first+6);
#endif
}
